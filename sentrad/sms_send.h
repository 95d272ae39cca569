// SMS send requests ("auth.send.sms") and the sender threads that handle them.
//
// The bus handler only starts the threads (the first request starts all four) and queues
// the request; up to four requests are then handled at once, one per thread, each ending
// in one "auth.sms.result" notice to the web server.
#pragma once

// Bus handler of "auth.send.sms": `data` is "<extra info>~<phone>[~<test text in hex>]".
void async_send_sms(const char *type, void *data, unsigned int len);
// Body of sender thread number `no` (an int carried in the pointer); never returns.
void *thread_body(void *no);
// Handles one request text and sends its notice.
void send_sms(const char *info);
