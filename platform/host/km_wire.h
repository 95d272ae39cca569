// How the kernel-module API library reaches the portal module stand-in (devsim/portalmod).
//
// The module listens on a unix SOCK_SEQPACKET socket at dev_path(SOCKET_PATH), so every
// message keeps its boundaries.  A control connection carries any number of calls, one
// at a time: a request "<operation>\n<payload>" and its answer "<status>\n<text>", where
// the status is 0 or the errno value of the refusal and the payload is the call's JSON
// document (or empty).  An answer longer than one message comes in parts: every part
// but the last is "more\n<text>", and the texts joined make the answer (at most
// ANSWER_MAX bytes).  The library keeps one control connection for all its calls.
// The event channel is a connection whose first request is
// "km_portal_user_rcv_msg_init"; after its answer the module pushes on it
// "event\n<JSON object>" for every client gone off line, or "error\n<errno value>" when
// a receive is made to fail.  When the module is removed it closes every connection.
// Only peers of the module's own user (or root) are served.
#pragma once

#include <stddef.h>

#include <string>

#include "platform/host/host_files.h"

namespace km_wire {

constexpr const char *SOCKET_PATH = "/var/run/portal_module.sock";
constexpr size_t MESSAGE_MAX = 64 * 1024;
constexpr size_t ANSWER_MAX = 64 * 1024 * 1024;
constexpr const char *MORE_KIND = "more";
constexpr int ANSWER_TIMEOUT_S = 5;
constexpr const char *EVENT_OPEN = "km_portal_user_rcv_msg_init";
constexpr const char *EVENT_KIND = "event";
constexpr const char *ERROR_KIND = "error";

// Connects to the module, with ANSWER_TIMEOUT_S as the socket's send and receive
// time-outs; invalid with errno set when it is not loaded.
host::unique_fd connect_module();

// Sends "<op>\n<payload>" on `fd` and waits for the answer.  0 when one came, with its
// status (0 or the errno value of the refusal) in `status` and its text in `text` (when
// given); otherwise the errno value of the transport (EPIPE, ECONNRESET when the module
// closed the connection, EAGAIN when the answer did not come in time).
int exchange(int fd, const char *op, const std::string &payload, int *status, std::string *text);

// One complete call on a connection of its own.
int request(const char *op, const std::string &payload, std::string *text);

// Splits a message "<head>\n<rest>" (the newline is optional when there is no rest).
void split_message(const std::string &message, std::string &head, std::string &rest);

} // namespace km_wire
