// The daemon's topic table: which handler each bus topic reaches, in subscription order.
// A topic with two handlers has two rows; the second runs after the first has acted.
#include <initializer_list>

#include "platform/bus.h"
#include "sentrad/sentrad.h"

namespace {

struct topic_handler_t {
    const char *topic;
    verezar_handler_t handler;
};

const std::initializer_list<topic_handler_t> topic_table = {
};

} // namespace

void subscribe_topics(void)
{
    for (const topic_handler_t &row : topic_table)
        verezar_subscribe(row.topic, row.handler);
}
