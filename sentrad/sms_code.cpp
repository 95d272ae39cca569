#include "sentrad/sms_code.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <errno.h>
#include <sys/random.h>

#include <map>
#include <mutex>
#include <string>

#include "platform/cfg.h"
#include "platform/db_owner.h"
#include "platform/log.h"
#include "platform/util.h"
#include "sentrad/sentrad.h"
#include "tables/readers.h"
#include "tables/smsuser.h"

const char sample_set[] = "1234567890";

namespace {

constexpr int CODE_DIGITS = 4;
constexpr int RANDOM_TRIES = 8; // calls of the random source per code before it counts as gone
constexpr int64_t RESEND_AFTER = 29; // a new code only when more than this many seconds passed
constexpr int64_t CODE_LIFETIME = 3600;

std::mutex code_mutex; // drawing a code, one sender thread at a time

// A code takes at most this many wrong guesses: the next wrong one voids it, and the
// guest asks for a new code.  Without a bound the 10,000 codes are tried in seconds.
constexpr int WRONG_CODES_MAX = 5;
// Numbers followed at once; beyond that the oldest-keyed entry goes (an entry only
// exists while its number has a pending code).
constexpr size_t WRONG_COUNTS_MAX = 4096;

// Wrong codes given for the pending code of each number (bus thread only).  The code is
// known by its start time: a new code for the number starts a new count.
struct wrong_count_t {
    int start_time;
    int count;
};
std::map<std::string, wrong_count_t> wrong_counts;

// Counts a wrong code for the pending code `row`; the last one allowed voids the code
// (its row is deleted).
void count_wrong_code(const db_row_t *row)
{
    const char *phone = row->values[SMSUSER_COL_PHONE].s;
    int start = row->values[SMSUSER_COL_START_TIME].i;
    auto found = wrong_counts.find(phone);
    if (found == wrong_counts.end()) {
        if (wrong_counts.size() >= WRONG_COUNTS_MAX)
            wrong_counts.erase(wrong_counts.begin());
        found = wrong_counts.emplace(phone, wrong_count_t{start, 0}).first;
    } else if (found->second.start_time != start) {
        found->second = wrong_count_t{start, 0};
    }
    if (++found->second.count < WRONG_CODES_MAX)
        return;
    wrong_counts.erase(found);
    g_smsuser_tb->del(g_smsuser_tb, row->id);
    PROD_ERR("sentrad", "%d wrong sms codes for tel.%s, the code is void", WRONG_CODES_MAX, phone);
}

struct free_deleter {
    void operator()(char *p) const { free(p); }
};
using text_ptr = std::unique_ptr<char, free_deleter>;

} // namespace

char code_digit(unsigned int value)
{
    return sample_set[value % 10u];
}

// Each digit is drawn from the system's random source: a code derived from the clock could
// be computed by anyone who knows when it was sent, and it is the only proof that the
// guest holds the phone.  Bytes of 250 and above are drawn again, so every digit is
// equally likely.
int gen_rand_code(char *code)
{
    std::lock_guard<std::mutex> lock(code_mutex);
    int err = 0;
    int digits = 0;
    for (int tries = 0; digits < CODE_DIGITS && tries < RANDOM_TRIES; tries++) {
        unsigned char bytes[16];
        ssize_t n = getrandom(bytes, sizeof(bytes), 0);
        if (n < 0)
            err = errno;
        for (ssize_t k = 0; k < n && digits < CODE_DIGITS; k++)
            if (bytes[k] < 250)
                code[digits++] = code_digit(bytes[k]);
    }
    if (digits < CODE_DIGITS) {
        // The source is gone for good: no code rather than a guessable one.
        memset(code, 0, CODE_DIGITS);
        PROD_ERR("sentrad", "no random source for sms codes: %s", strerror(err));
        return 0;
    }
    return 1;
}

int check_interval(const char *phone_num)
{
    int64_t now = get_sys_uptime();
    row_ptr row(g_smsuser_tb->find(g_smsuser_tb, SMSUSER_COL_PHONE, db_str(phone_num)));
    if (!row)
        return 1;
    int64_t start = row->values[SMSUSER_COL_START_TIME].i;
    return now - start > RESEND_AFTER ? 1 : 0;
}

int save_code(const char *phone_num, const char *code)
{
    db_val_t values[SMSUSER_COL_NUM];
    values[SMSUSER_COL_PHONE] = db_str(phone_num);
    values[SMSUSER_COL_CODE] = db_str(code);
    values[SMSUSER_COL_START_TIME] = db_int((int)get_sys_uptime());
    if (!g_smsuser_tb->add_or_replace(g_smsuser_tb, values)) {
        PROD_ERR("sentrad", "Failed to save sms code for tel.%s", phone_num);
        return 0;
    }
    return 1;
}

int check_phone_code(const auth_info_t *info)
{
    int64_t now = get_sys_uptime();
    row_ptr row(g_smsuser_tb->find(g_smsuser_tb, SMSUSER_COL_PHONE, db_str(info->username)));
    if (!row)
        return 0;
    if ((int64_t)row->values[SMSUSER_COL_START_TIME].i + CODE_LIFETIME < now)
        return 0;
    if (strcmp(info->password, row->values[SMSUSER_COL_CODE].s) != 0) {
        count_wrong_code(row.get());
        return 0;
    }
    wrong_counts.erase(info->username);
    g_smsuser_tb->del(g_smsuser_tb, row->id);
    return 1;
}

const char *get_encoding(void)
{
    switch (get_sms_provider()) {
    case SMS_PROVIDER_JXT:
        return "gb2312";
    case SMS_PROVIDER_NEXMO:
        return "utf8";
    default: {
        char encoding[16] = {0};
        GetValue("portal.sms.encoding", encoding);
        return strcmp(encoding, "gb2312") == 0 ? "gb2312" : "utf8";
    }
    }
}

char *gen_sms_content(const char *code, const char *content)
{
    char configured[256] = {0};
    if (!content) {
        GetValue("portal.sms.content", configured);
        if (!configured[0]) {
            PROD_ERR("sentrad", "no content is set");
            return nullptr;
        }
        content = configured;
    }

    text_ptr text(str_replace(content, "$$CODE$$", code));
    if (!text) {
        PROD_ERR("sentrad", "Failed to replace sms code");
        return nullptr;
    }
    if (strcasecmp(get_encoding(), "gb2312") == 0) {
        text.reset(encode_chinese("gb2312", text.get()));
        if (!text) {
            PROD_ERR("sentrad", "Failed to encode chinese");
            return nullptr;
        }
    }
    return url_encode(text.get());
}
