// The SMS gateway of the configured provider ("portal.sms.provider"): the request URL and
// the judgement of its answer.
//
// Settings read at every call:
//   JXT    "portal.sms.jxt_host" (the gateway on port 8009; must be provisioned: the default
//          "jxt-gateway.invalid" never resolves, so every send fails until it is set),
//          "portal.sms.username", "portal.sms.password"
//   Nexmo  "portal.sms.nexmo_host" (default "rest.nexmo.com"; HTTPS on its default port),
//          "portal.sms.api_key", "portal.sms.api_secret"
//   custom "portal.sms.api_url" (the whole URL with "$$PHONENUM$$" and "$$MSG$$"),
//          "portal.sms.fail_feature" (text whose presence in an answer's body means failure)
// Safe to call from several threads at once.
#pragma once

#include <stddef.h>

// Send results, as the web server gets them in "auth.sms.result".
enum {
    SMS_SUCCESS = 0, // sent and the code stored, or too soon (the pending code stays valid)
    SMS_TIMEOUT = 1, // no answer from the gateway, or not a "200 OK" answer
    SMS_FAILED = 2,  // any other failure
};

// The provider's URL template with "$$PHONENUM$$" and "$$MSG$$" still in it (at most 255
// characters), as a new text the caller frees; null when a setting is missing or invalid.
char *get_api_url(void);
// The request URL for one SMS: the template with the percent-encoded number and `content`
// (already percent-encoded) filled in; a new text the caller frees, or null.
char *gen_sms_url(const char *phone_num, const char *content);
// Judges a whole gateway answer (status line, headers, empty line, body).
int check_sms_rsp(const char *rsp);
// The provider's failure marker in `buf` (`size` bytes, at most 31 characters used);
// null when there is none.
const char *get_fail_feature(char *buf, size_t size);
