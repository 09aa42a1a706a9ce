#pragma once
// What the login window decides apart from drawing: the messages its two request pages show for
// the service's answers.
#include <cstdint>

namespace login_panel {

// The login fields accept at most this many bytes of UTF-8, cut between characters.
constexpr unsigned kFieldBytes = 62;
// The e-mail field of the request pages.
constexpr unsigned kEmailBytes = 254;
// A failure message of a request page goes after this long, and the request may be made again.
constexpr double kPageMessageSeconds = 7.0;

// The message of the new-password page for a request's result.
const char* NewPasswordMessage(int32_t result);
// The message of the create-account page for a request's result.
const char* NewAccountMessage(int32_t result);

}  // namespace login_panel
