// Step 0: user name, password (the account's API key), dralox id and
// remember-me. The screen fills and checks its fields by the core's login
// rules and hands the parameters to the controller.
#pragma once

#include <json/value.h>

#include <QCheckBox>
#include <QLineEdit>
#include <QProgressBar>

#include <memory>

#include "login_form.h"
#include "qz_view_controller.h"

namespace camdralox {

class QZLoginViewControllerDelegate {
public:
    virtual ~QZLoginViewControllerDelegate() = default;
    // The fields as they stand (password untrimmed) and the toggle's state.
    virtual void rememberMeClickedWithParameters(LoginParameters const& parameters) = 0;
    virtual void forgotPasswordClicked() = 0;
};

class QZLoginViewController final : public QZViewController, public QZClickableLabelViewDelegate {
public:
    QZLoginViewController(std::shared_ptr<UserDefaults> defaults, QWidget* parent = nullptr);

    void awakeFromNib() override;
    // Refills the fields from storage, sets the focus, enables the advance.
    void viewWasPresented() override;
    void windowResized(int width, int height) override;

    void loginButtonClicked();
    void rememberMeButtonClicked();
    void successfullyLoggedIn();
    void failedToLogInWithInfo(Json::Value const& result);
    void labelClicked() override;

    QZLoginViewControllerDelegate* delegate = nullptr;
    QLineEdit* usernameField;
    QLineEdit* passwordField;
    QLineEdit* draloxIdField;
    QCheckBox* rememberMeToggle;
    QProgressBar* loginProgress;
    QZClickableLabelView* forgotPasswordLabel;
    // The result of the last failed login, as the controller gave it.
    Json::Value lastFailure;

private:
    LoginParameters typed() const;
    QLineEdit* fieldOf(LoginField field) const;
    std::shared_ptr<UserDefaults> defaults_;
};

}  // namespace camdralox
