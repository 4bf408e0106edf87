// White space as Unicode defines it (the White_Space property), for the blank-token rules.
#pragma once

#include <string_view>

namespace credentials {

// True when `text` is empty or holds only Unicode white space. Ill-formed UTF-8 is not blank.
bool is_blank(std::string_view text);

}  // namespace credentials
