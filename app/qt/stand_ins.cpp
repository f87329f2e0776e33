/*
 * Builds a row of step buttons with a user button at its right end, and a plain screen with one
 * button at the bottom. Clicks leave the row through two callbacks, while its state comes in
 * through show, which sets the buttons anew from a StepView. The widgets are children of their row
 * or screen, so Qt deletes them with it.
 */
#include "stand_ins.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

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
        // The index is captured by value because the loop variable is gone by the time of a click.
        // The callback is tested at each click, so it may be set after construction or left empty.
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
        // With step 1 active, step 0 is enabled only if earlierStepsClickable is set, step 1 is
        // enabled and step 2 is not.
        steps_[i]->setEnabled(i == view.headerActive || (i < view.headerActive && view.earlierStepsClickable));
    }
    // An empty name leaves the previous one on the button.
    if (!view.headerUser.empty()) user_->setText(QString::fromStdString(view.headerUser));
    setVisible(view.headerVisible);
}

AdvanceScreen::AdvanceScreen(QWidget* parent, QString const& button) : QWidget(parent) {
    auto* col = new QVBoxLayout(this);
    col->addStretch();
    advance = new QPushButton(button, this);
    col->addWidget(advance);
}

}  // namespace camdralox
