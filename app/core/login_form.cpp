/*
 * Decides what the login fields start with and whether typed values may be sent. Both functions
 * only compute a result from their arguments, apart from a log line for an overlong field.
 */
#include "login_form.h"

#include "app_common.h"
#include "app_log.h"

namespace camdralox {

LoginFill login_fill(UserDefaults const& defaults, std::optional<std::string> const& storedPassword) {
    LoginFill fill;
    fill.rememberMe = defaults.boolean(kPrefsRememberMe);
    // With remember-me off the stored password is ignored even when one is passed in, and the
    // empty user name then takes the focus.
    if (fill.rememberMe) {
        fill.username = defaults.string(kPrefsUsername);
        fill.password = storedPassword.value_or(std::string());
        fill.draloxId = defaults.string(kPrefsDraloxId);
    } else {
        fill.draloxId = kDefaultDraloxId;
    }
    if (fill.username.empty()) {
        fill.focus = LoginField::Username;
    } else if (fill.password.empty()) {
        fill.focus = LoginField::Password;
    }
    return fill;
}

LoginCheck login_check(LoginParameters const& typed) {
    LoginCheck check;
    // The texts are references into typed, so nothing is copied; the array's order decides which
    // field is reported first.
    struct {
        LoginField field;
        std::string const& text;
        char const* name;
    } const order[] = {{LoginField::Username, typed.username, "user name"},
                       {LoginField::Password, typed.password, "password"},
                       {LoginField::DraloxId, typed.draloxId, "dralox id"}};
    for (auto const& f : order) {
        if (f.text.empty()) {
            check.focus = f.field;
            return check;
        }
        if (f.text.size() > kMaxLoginFieldLength) {
            // Logs the field's name and the limit, never the typed text, which may be the
            // password.
            elog("login refused: the %s is longer than %zu bytes", f.name, kMaxLoginFieldLength);
            check.focus = f.field;
            return check;
        }
    }
    check.parameters = typed;
    check.parameters.password = trimmed(typed.password);
    return check;
}

}  // namespace camdralox
