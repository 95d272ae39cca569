// Local notifications to the device's web server.
#pragma once

#include <string>

// Sends "http://127.0.0.1/goform/localMsg?msg=<msg>&data=<formatted data>" (built in a
// 512-byte buffer) with https_post, and logs the answer under the log module "prod"
// ("rsp = `%s`" at debug level, or the error "rsp is null").  Nothing is retried.  Text
// fields of other services go in through notice_field().
void send_local_msg(const char *msg, const char *data_format, ...) __attribute__((format(printf, 2, 3)));

// A text field of a notice, as it is but for what would break the URL: blanks, control
// bytes and bytes above 0x7E (no valid request line), "&" and "#" (they would split or
// cut the notice), "%" and "+" (a decoder would change them) are percent-encoded.  The
// web server decodes each field after splitting "data" at "~"; one that takes the text
// literally finds everything else unchanged.
std::string notice_field(const char *text);

// The notice "portal.auth.result": the result code and the request's extra information.
void notify_auth_result(int result, const char *extra_info);
