// The requests of the rate-control and connection-limit modules: the parser and the
// book that keeps what it accepts.
#include <stdlib.h>

#include "devsim/netctrl/request.h"
#include "devsim/netctrl/rule_book.h"
#include "tests/fuzz/fuzz_support.h"

// Parses the same bytes under both topics: a refusal must come with a reason, and an accepted
// request must have its numbers in range before the book takes it. Neither table of the book may
// then exceed 64 entries.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Static, so that rules pile up from input to input: one input makes at most two calls on the
    // book, too few to test the bound of 64.
    static netctrl::rule_book book(64, 64);
    std::string text = fuzz::text(data, size);
    for (netctrl::module_topic topic : {netctrl::module_topic::tc, netctrl::module_topic::connect_limit}) {
        netctrl::request r;
        std::string why;
        if (!netctrl::parse_request(topic, text.c_str(), text.size(), r, why)) {
            if (why.empty())
                abort();
            continue;
        }
        if (r.up > netctrl::RATE_MAX_KBIT || r.down > netctrl::RATE_MAX_KBIT || r.limit < 0 ||
            r.limit > netctrl::CONN_LIMIT_MAX)
            abort();
        if (r.kind == netctrl::request_kind::rate)
            book.set_rate(r.mac, r.up, r.down);
        else if (r.kind == netctrl::request_kind::conn_add)
            book.set_limit(r.ip, r.limit);
        else if (r.kind == netctrl::request_kind::conn_del)
            book.del_limit(r.ip);
        else
            book.clear_limits();
        if (book.rates().size() > 64 || book.limits().size() > 64)
            abort();
    }
    return 0;
}
