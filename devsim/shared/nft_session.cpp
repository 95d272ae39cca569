/*
 * Runs nft command texts in a libnftables context that open makes and close frees, taking output
 * and errors from the context's buffers after a run.
 */
#include "devsim/shared/nft_session.h"

#include <nftables/libnftables.h>

namespace devsim {

bool nft_session::open(std::string *why)
{
    ctx_ = nft_ctx_new(NFT_CTX_DEFAULT);
    if (!ctx_) {
        *why = "libnftables cannot make a context";
        return false;
    }
    if (nft_ctx_buffer_output(ctx_) != 0 || nft_ctx_buffer_error(ctx_) != 0) {
        *why = "libnftables cannot buffer its output";
        // Freeing the context here keeps active() false after a failed set-up.
        close();
        return false;
    }
    return true;
}

void nft_session::close()
{
    if (ctx_)
        nft_ctx_free(ctx_);
    // Null makes a second close, such as the destructor's, do nothing.
    ctx_ = nullptr;
}

bool nft_session::run(const std::string &commands, std::string *error)
{
    error->clear();
    if (commands.empty() || nft_run_cmd_from_buffer(ctx_, commands.c_str()) == 0)
        return true;
    const char *text = nft_ctx_get_error_buffer(ctx_);
    *error = text && text[0] ? text : "nft refused the change";
    while (!error->empty() && error->back() == '\n')
        error->pop_back();
    return false;
}

bool nft_session::run_json(const std::string &commands, std::string &out, std::string *error)
{
    // JSON output is set for this call only and cleared even after a failure, so later runs print
    // plain text.
    nft_ctx_output_set_flags(ctx_, NFT_CTX_OUTPUT_JSON);
    bool ok = run(commands, error);
    nft_ctx_output_set_flags(ctx_, 0);
    const char *text = nft_ctx_get_output_buffer(ctx_);
    out = ok && text ? text : "";
    return ok;
}

} // namespace devsim
