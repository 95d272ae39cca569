// The portal's pages: files of the web folder (so firmware can re-brand them) with
// "{{name}}" slots filled in, and the plain messages of every result.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace portal_web {

using slots_t = std::map<std::string, std::string>;

// `page` with every "{{name}}" replaced by the HTML-escaped value of `name` in `slots`
// ("" for a name it lacks); a "{{" without its "}}" stays as it is.
std::string fill_slots(std::string_view page, const slots_t &slots);

// The guest's line for a login result (auth_res_type_t) and for an SMS send result.
std::string auth_result_message(int code);
std::string sms_result_message(int result);

// A folder of page files; every file is read when it is served, so a new brand shows at
// once.
class page_folder {
public:
    explicit page_folder(std::string folder) : folder_(std::move(folder)) {}
    // The file `name` (a plain file name, at most 64 KiB); false when it is not there.
    bool read(const std::string &name, std::string *content) const;
    // The file `name` with its slots filled; false when it is not there.
    bool render(const std::string &name, const slots_t &slots, std::string *page) const;

private:
    std::string folder_;
};

} // namespace portal_web
