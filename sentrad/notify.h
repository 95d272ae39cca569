// Local notifications to the device's web server.
#pragma once

#include <string>

// Sends "http://127.0.0.1/goform/localMsg?msg=<msg>&data=<formatted data>" (built in a
// 512-byte buffer) with https_post, and logs the answer under the log module "prod"
// ("rsp = `%s`" at debug level, or the error "rsp is null").  Nothing is retried.  Text
// fields of other services go in through notice_field().
void send_local_msg(const char *msg, const char *data_format, ...) __attribute__((format(printf, 2, 3)));

// A text field of a notice, percent-encoded (unreserved characters kept): a blank would
// make the URL unusable and "&" or "#" would split or cut the notice.  The web
// server decodes each field after splitting "data" at "~".
std::string notice_field(const char *text);

// The notice "portal.auth.result": the result code and the request's extra information.
void notify_auth_result(int result, const char *extra_info);
