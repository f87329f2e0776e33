/*
 * Shows the login form, fills it from the stored preferences and the keychain, and passes checked
 * parameters to the controller. viewWasPresented loads the fields and enables the button. A click,
 * or Return in the password field, runs loginButtonClicked, which either moves the focus to a
 * field the check names or locks the button, shows the progress bar and hands the parameters on.
 * The attempt ends in successfullyLoggedIn or failedToLogInWithInfo, and of these two only the
 * failure enables the button again.
 */
#include "qz_login_view_controller.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QProgressBar>
#include <QVBoxLayout>

#include "login_form.h"
#include "qt_platform.h"
#include "quarlo_keychain.h"

namespace camdralox {

QZLoginViewController::QZLoginViewController(std::shared_ptr<UserDefaults> defaults, QWidget* parent)
    : QZViewController(parent), defaults_(std::move(defaults)) {
    setObjectName("QZLoginViewController");
    auto* column = new QVBoxLayout(this);
    column->addStretch(1);
    auto* form = new QFormLayout;
    form->setFormAlignment(Qt::AlignHCenter | Qt::AlignTop);
    usernameField = new QLineEdit(this);
    usernameField->setObjectName("usernameField");
    passwordField = new QLineEdit(this);
    passwordField->setObjectName("passwordField");
    passwordField->setEchoMode(QLineEdit::Password);
    draloxIdField = new QLineEdit(this);
    draloxIdField->setObjectName("draloxIdField");
    for (QLineEdit* field : {usernameField, passwordField, draloxIdField}) {
        field->setMaxLength(static_cast<int>(kMaxLoginFieldLength));
        field->setMinimumWidth(240);
    }
    rememberMeToggle = new QCheckBox(L("Remember me"), this);
    form->addRow(L("User name"), usernameField);
    form->addRow(L("API key"), passwordField);
    form->addRow(L("Dralox id"), draloxIdField);
    form->addRow(QString(), rememberMeToggle);
    column->addLayout(form);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    loginProgress = new QProgressBar(this);
    loginProgress->setRange(0, 0);  // runs without an end
    loginProgress->setFixedWidth(80);
    loginProgress->setTextVisible(false);
    loginProgress->hide();
    buttons->addWidget(loginProgress);
    advanceButton = new QZGradientButton(L("Log In"), this);
    advanceButton->setObjectName("advanceButton");
    buttons->addWidget(advanceButton);
    buttons->addStretch(1);
    column->addLayout(buttons);

    forgotPasswordLabel = new QZClickableLabelView(this);
    forgotPasswordLabel->setStringValue(L("Forgot your API key?"));
    column->addWidget(forgotPasswordLabel, 0, Qt::AlignHCenter);
    column->addStretch(2);

    QObject::connect(advanceButton, &QPushButton::clicked, this, [this] { loginButtonClicked(); });
    QObject::connect(passwordField, &QLineEdit::returnPressed, this, [this] {
        // Return does not pass through the button, so its state is tested here; otherwise a second
        // login could start while the first is running.
        if (advanceButton->isEnabled()) loginButtonClicked();
    });
    // A click only: filling the toggle from storage stores nothing.
    QObject::connect(rememberMeToggle, &QCheckBox::clicked, this, [this] { rememberMeButtonClicked(); });
    awakeFromNib();
}

void QZLoginViewController::awakeFromNib() {
    QZViewController::awakeFromNib();
    // Clicks on the label reach labelClicked only through this pointer.
    forgotPasswordLabel->labelDelegate = this;
}

void QZLoginViewController::viewWasPresented() {
    std::optional<std::string> stored;
    // The keychain is read only when remember-me is stored as on. Otherwise stored stays empty and
    // login_fill works without a saved password.
    if (defaults_->boolean(kPrefsRememberMe)) stored = QuarloKeychain::GetPassword(kAppName);
    LoginFill const fill = login_fill(*defaults_, stored);
    usernameField->setText(QString::fromStdString(fill.username));
    passwordField->setText(QString::fromStdString(fill.password));
    draloxIdField->setText(QString::fromStdString(fill.draloxId));
    rememberMeToggle->setChecked(fill.rememberMe);
    if (QLineEdit* field = fieldOf(fill.focus)) field->setFocus(Qt::OtherFocusReason);
    // Also brings the button back after a successful login, which leaves it disabled.
    setAdvanceButtonEnabled(true);
}

void QZLoginViewController::windowResized(int width, int height) {
    // Takes the whole given area from the origin, unlike the base class, which uses
    // step_screen_frame.
    setGeometry(0, 0, width, height);
    layoutContents();
}

LoginParameters QZLoginViewController::typed() const {
    LoginParameters p;
    p.username = usernameField->text().toStdString();
    p.password = passwordField->text().toStdString();
    p.draloxId = draloxIdField->text().toStdString();
    p.rememberMe = rememberMeToggle->isChecked();
    return p;
}

// Returns null for None. viewWasPresented then leaves the focus alone, and loginButtonClicked
// takes it to mean that the check found no field to correct.
QLineEdit* QZLoginViewController::fieldOf(LoginField field) const {
    switch (field) {
    case LoginField::Username:
        return usernameField;
    case LoginField::Password:
        return passwordField;
    case LoginField::DraloxId:
        return draloxIdField;
    case LoginField::None:
        break;
    }
    return nullptr;
}

void QZLoginViewController::loginButtonClicked() {
    LoginCheck const check = login_check(typed());
    if (QLineEdit* field = fieldOf(check.focus)) {
        field->setFocus(Qt::OtherFocusReason);
        return;
    }
    // The screen is locked before the controller is called. If the controller reports a failure
    // within that call, the button is enabled again; locking afterwards would undo that and leave
    // it stuck.
    setAdvanceButtonEnabled(false);
    loginProgress->show();
    QZAdvanceParameters params;
    // The parameters are those the check returned, not a new reading of the fields.
    params.login = check.parameters;
    if (baseDelegate != nullptr) baseDelegate->advanceButtonClickedInViewController(this, params);
}

void QZLoginViewController::rememberMeButtonClicked() {
    // The toggle has already changed when its clicked signal arrives, so typed() carries the new
    // state.
    if (delegate != nullptr) delegate->rememberMeClickedWithParameters(typed());
}

// The advance button stays disabled, so no second login can be started from here until the screen
// is presented again.
void QZLoginViewController::successfullyLoggedIn() { loginProgress->hide(); }

void QZLoginViewController::failedToLogInWithInfo(Json::Value const& result) {
    lastFailure = result;
    loginProgress->hide();
    setAdvanceButtonEnabled(true);
}

void QZLoginViewController::labelClicked() {
    if (delegate != nullptr) delegate->forgotPasswordClicked();
}

}  // namespace camdralox
