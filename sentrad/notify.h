// Local notifications to the device's web server.
#pragma once

// Sends "http://127.0.0.1/goform/localMsg?msg=<msg>&data=<formatted data>" (built in a
// 512-byte buffer, fields unencoded, as the web server reads them) with https_post, and
// logs the answer under the log module "prod" ("rsp = `%s`" at debug level, or the error
// "rsp is null").  Nothing is retried.
void send_local_msg(const char *msg, const char *data_format, ...) __attribute__((format(printf, 2, 3)));
