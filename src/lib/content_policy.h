// The page's content security policy, production variant: the app scheme sends it
// as the header of every document it serves. web/scripts/policy.ts renders the same text
// (productionPolicy) for the web build; the two stay equal, directive for directive.
//
// frame-ancestors names the app scheme's origin beside 'self': a blob: document inherits the
// page's policy, and WebKitGTK does not match 'self' there to the app scheme.
//
// There is no source for a command channel: the bridge is a WebKit message handler, which
// connect-src does not govern, and byte results are fetched from the app scheme ('self').
#pragma once

#include <string>
#include <string_view>

namespace lib {

// The policy with the given outside origins of frames and scripts, each a blank-separated list
// (empty: none).
std::string content_security_policy(std::string_view frame_origins, std::string_view script_origins);

// The policy with the build's outside origins (QV_FRAME_ORIGINS, QV_SCRIPT_ORIGINS).
std::string production_content_security_policy();

}  // namespace lib
