// SMS verification codes: drawing, rate limit, storage in "auth-smsuser", the SMS text.
//
// check_phone_code runs on the bus thread; the rest on the SMS sender threads.  Drawing a
// code is serialised among them.
#pragma once

#include "tables/auth_info.h"

extern const char sample_set[];

// The digit of a random value: its remainder by 10 as an index into sample_set.
char code_digit(unsigned int value);
// Writes 4 random digits (no terminator) into `code`: 1.  0 (with one error line) when
// the system's random source fails for good; `code` is then left zeroed.
int gen_rand_code(char *code);
int check_interval(const char *phone_num);
int save_code(const char *phone_num, const char *code);
// 1 when the request's password is the pending, unexpired code of its phone number (the
// code is then used up), else 0.  The fifth wrong code for one pending code voids it.
int check_phone_code(const auth_info_t *info);
const char *get_encoding(void);
char *gen_sms_content(const char *code, const char *content);
