// The capture application's drawn controls: the loading overlay, the
// gradient background, the blue rounded buttons, the link-like label and the
// colour cache. Sizes, colours and gradient lines come from the core
// (qz_controls_geometry.h); these classes only draw them.
#pragma once

#include <QColor>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <vector>

class QGraphicsOpacityEffect;
class QPropertyAnimation;

namespace camdralox {

// The colour of six hexadecimal digits; an unreadable text gives black.
QColor qz_color(char const* hex);

// The process-wide cached form of a colour: the same object for the same
// colour every time, owned by the cache for the life of the process. Safe
// from any thread.
QColor const& CGColor_qz(QColor const& color);

// Fades a widget's opacity to a target through an opacity effect (made on
// first use); a new fade replaces a running one.
void qz_fade_widget(QWidget* widget, double opacity, int milliseconds);
// The opacity the widget shows or fades to (1.0 without an effect).
double qz_widget_opacity(QWidget const* widget);

// A spinning indicator of 12 ticks.
class QZSpinner : public QWidget {
public:
    explicit QZSpinner(QWidget* parent = nullptr);
    void startAnimation();
    void stopAnimation();
    bool isAnimating() const { return timer_.isActive(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QTimer timer_;
    int phase_ = 0;
};

// A spinner over another view while it loads. Shown above the view in the
// view's parent; removed from there half a second after it starts to hide,
// even when it is shown again in between.
class QZLoadingOverlay : public QWidget {
public:
    explicit QZLoadingOverlay(QWidget* viewToOverlay);
    void displayOverlay();
    void hideOverlay();
    void hideOverlayAfterDelay(double seconds);
    void updateFrames();

    QPointer<QWidget> viewToOverlay;
    QZSpinner* progressIndicator;

private:
    void removeFromSuperview();
};

// A background of evenly spaced colours at an angle; no colours draw
// nothing, one fills.
class QZGradientView : public QWidget {
public:
    explicit QZGradientView(QWidget* parent = nullptr);
    std::vector<QColor> colorArray;
    int angle;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// The blue rounded button: an edge, a lighter interior, and a 25 % black
// cover while pressed. Its title keeps its normal colour when disabled.
class QZButton : public QPushButton {
public:
    explicit QZButton(QString const& title, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    // While the button handles an input event (its clicked signal comes
    // within it): true, with the event's own time stamp.
    bool handlingInput(unsigned long& stamp) const;

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    virtual void drawBezel(QPainter& p, QRectF const& frame);
    void fillButtonFrame(QPainter& p, QRectF const& frame, char const* hex);
    void fillButtonInterior(QPainter& p, QRectF const& frame, char const* hex);
    void drawSelectedOverlay(QPainter& p, QRectF const& frame);

private:
    bool handling_ = false;
    unsigned long handlingStamp_ = 0;
};

// The same button with a vertical gradient interior.
class QZGradientButton : public QZButton {
public:
    using QZButton::QZButton;

protected:
    void drawBezel(QPainter& p, QRectF const& frame) override;
};

// One line of plain text that never widens its layout: a text longer than
// the label is cut at the end of its last whole word that fits, followed by
// "…" (within a word only when even the first word does not fit). text()
// stays the whole text, which the tool tip shows while it is cut.
class QZElidedLabel : public QLabel {
public:
    explicit QZElidedLabel(QWidget* parent = nullptr);
    QSize minimumSizeHint() const override;
    // What the label shows at its present width.
    QString shownText() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool event(QEvent* event) override;
};

// text cut as QZElidedLabel cuts it to width pixels of metrics.
QString elide_at_word(QString const& text, QFontMetrics const& metrics, int width);

class QZClickableLabelViewDelegate {
public:
    virtual ~QZClickableLabelViewDelegate() = default;
    virtual void labelClicked() = 0;
};

// A text that behaves like a link: underlined under the pointer, a press and
// release without leaving it is a click. Its width follows its text.
class QZClickableLabelView : public QLabel {
public:
    explicit QZClickableLabelView(QWidget* parent = nullptr);
    void setStringValue(QString const& text);
    void underlineLabel(bool underline);
    bool isUnderlined() const { return font().underline(); }

    QZClickableLabelViewDelegate* labelDelegate = nullptr;
    bool isClicking = false;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void enterEvent(QEvent* event) override;
    void leaveEvent(QEvent* event) override;
};

}  // namespace camdralox
