#include "stand_ins.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "app_common.h"
#include "qt_platform.h"

namespace camdralox {

StepHeader::StepHeader(QWidget* parent) : QWidget(parent) {
    setObjectName("stepHeader");
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(4, 0, 4, 0);
    char const* names[] = {"1 Select Event", "2 Setup", "3 Broadcast"};
    for (int i = 0; i < 3; ++i) {
        auto* b = new QPushButton(L(names[i]), this);
        b->setFlat(true);
        QObject::connect(b, &QPushButton::clicked, [this, i] {
            if (stepClicked) stepClicked(i);
        });
        steps_.push_back(b);
        row->addWidget(b);
    }
    row->addStretch();
    user_ = new QPushButton(this);
    user_->setObjectName("headerUser");
    user_->setFlat(true);
    QObject::connect(user_, &QPushButton::clicked, [this] {
        if (usernameClicked) usernameClicked();
    });
    row->addWidget(user_);
}

void StepHeader::show(StepView const& view) {
    active_ = view.headerActive;
    for (int i = 0; i < 3; ++i) {
        QFont f = steps_[i]->font();
        f.setBold(i == view.headerActive);
        steps_[i]->setFont(f);
        steps_[i]->setEnabled(i == view.headerActive || (i < view.headerActive && view.earlierStepsClickable));
    }
    if (!view.headerUser.empty()) user_->setText(QString::fromStdString(view.headerUser));
    setVisible(view.headerVisible);
}

LoginScreen::LoginScreen(QWidget* parent) : QWidget(parent) {
    setObjectName("QZLoginViewController");
    auto* form = new QFormLayout(this);
    username = new QLineEdit(this);
    password = new QLineEdit(this);
    password->setEchoMode(QLineEdit::Password);
    draloxId = new QLineEdit(QStringLiteral("camdralox1"), this);
    rememberMe = new QCheckBox(L("Remember me"), this);
    loginButton = new QPushButton(L("Log In"), this);
    forgotButton = new QPushButton(L("Forgot your API key?"), this);
    forgotButton->setFlat(true);
    form->addRow(L("User name"), username);
    form->addRow(L("API key"), password);
    form->addRow(L("Dralox id"), draloxId);
    form->addRow(rememberMe);
    form->addRow(loginButton);
    form->addRow(forgotButton);
}

LoginParameters LoginScreen::parameters(bool trimPassword) const {
    LoginParameters p;
    p.username = username->text().toStdString();
    p.password = password->text().toStdString();
    if (trimPassword) p.password = trimmed(p.password);
    p.draloxId = draloxId->text().toStdString();
    p.rememberMe = rememberMe->isChecked();
    return p;
}

EventListScreen::EventListScreen(QWidget* parent) : QWidget(parent) {
    setObjectName("QZEventSelectionViewController");
    auto* col = new QVBoxLayout(this);
    list = new QListWidget(this);
    nextButton = new QPushButton(L("Next"), this);
    col->addWidget(list);
    col->addWidget(nextButton);
}

void EventListScreen::finishedLoadingData(std::vector<QZEvent> const& events) {
    events_ = events;
    list->clear();
    for (auto const& e : events_) list->addItem(QString::fromStdString(e.eventTitle));
}

AdvanceScreen::AdvanceScreen(QWidget* parent, QString const& button) : QWidget(parent) {
    auto* col = new QVBoxLayout(this);
    col->addStretch();
    advance = new QPushButton(button, this);
    col->addWidget(advance);
}

}  // namespace camdralox
