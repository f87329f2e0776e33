// The strip along the top of the window: one arrow tab per step, the active
// one light with dark text, the others dark with white text; earlier steps
// may be clickable to go back; hovering a clickable or active step darkens
// it; the user name sits at the right end. Places come from the core
// (step_header_layout.h).
#pragma once

#include <QFont>
#include <QImage>
#include <QLabel>
#include <QPointer>
#include <QWidget>

#include <vector>

#include "qz_controls.h"

namespace camdralox {

class QZStepView;

class QZStepViewDelegate {
public:
    virtual ~QZStepViewDelegate() = default;
    virtual void stepViewClicked(QZStepView* step) = 0;
};

class QZStepProgressHeaderDelegate {
public:
    virtual ~QZStepProgressHeaderDelegate() = default;
    virtual void stepClickedAtIndex(int index) = 0;
    virtual void usernameClicked() = 0;
};

// A copy of the image with black at 0.2 laid over its opaque pixels only.
QImage tintedImageFromImage(QImage const& image);

class QZStepView : public QWidget {
public:
    QZStepView(QString const& stepName, QFont const& labelFont, QWidget* parent = nullptr);

    void setIsActive(bool active);
    bool isActive() const { return isActive_; }

    QString const stepName;
    QFont const labelFont;
    bool isClickable = false;
    bool isClicking = false;
    bool mouseIsOver = false;
    QZStepViewDelegate* delegate = nullptr;
    QWidget* leftAndCenterView;
    QWidget* rightView;
    QLabel* stepLabel;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void enterEvent(QEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    // The resource image, tinted while the pointer is over the step.
    QImage imageNamed(QString const& name) const;
    bool isActive_ = false;
};

class QZStepProgressHeader : public QWidget, public QZStepViewDelegate, public QZClickableLabelViewDelegate {
public:
    explicit QZStepProgressHeader(QStringList const& stepNames, QWidget* parent = nullptr);

    // An index outside the steps is ignored.
    void setActiveStepAtIndex(int index);
    void setPreviousStepsClickable(bool clickable);
    void setLoggedInUser(QString const& name);

    void stepViewClicked(QZStepView* step) override;
    void labelClicked() override;

    QZStepProgressHeaderDelegate* delegate = nullptr;
    std::vector<QZStepView*> const& steps() const { return steps_; }
    QString loggedInUser() const { return loggedInUser_; }
    int activeStepIndex() const { return activeStepIndex_; }
    QZClickableLabelView* usernameView;
    QBrush backgroundColor;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void placeUsername();
    std::vector<QZStepView*> steps_;
    QString loggedInUser_;
    int activeStepIndex_ = -1;
};

// Points the process's font configuration at the application's own, which
// names a stand-in for the header's typeface; call before the application
// object exists. A configuration chosen by the environment is kept.
void use_application_fonts();

// The header's font.
QFont step_header_font();

}  // namespace camdralox
