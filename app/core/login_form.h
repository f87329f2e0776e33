// The login screen's rules without a toolkit: what the fields show when the
// screen appears, which field takes the focus, and the check of a login.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "prefs.h"

namespace camdralox {

inline constexpr char kDefaultDraloxId[] = "camdralox1";
// Longest text a login field takes; a longer one is refused with a log line.
inline constexpr size_t kMaxLoginFieldLength = 1024;

enum class LoginField { None, Username, Password, DraloxId };

struct LoginFill {
    std::string username, password, draloxId;
    bool rememberMe = false;
    LoginField focus = LoginField::None;
};

// The fields as the screen shows them: the stored user name, password and
// dralox id when remember-me is on (a missing one empty), else empty fields
// and the default dralox id. The focus goes to the user name when it is
// empty, else to the password when that is empty, else nowhere.
LoginFill login_fill(UserDefaults const& defaults, std::optional<std::string> const& storedPassword);

struct LoginCheck {
    LoginField focus = LoginField::None;  // the field to fix; None: log in
    LoginParameters parameters;           // the password trimmed
};

// The fields in the order user name, password, dralox id: the first empty
// (before any trimming) or overlong one takes the focus and nothing is sent.
// Otherwise the parameters, with the password trimmed at both ends.
LoginCheck login_check(LoginParameters const& typed);

}  // namespace camdralox
