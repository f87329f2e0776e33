/*
 * Draws and drives the application's own controls: spinner, loading overlay, gradient ground,
 * buttons and labels. Colours come from hex strings through qz_color(), and fades go through one
 * opacity effect per widget, which qz_fade_widget() creates on first use. The overlay ties these
 * together: showing it places it over the view as a sibling, starts the spinner and fades in, and
 * hiding it reverses this, with the detaching left to a timer. Buttons paint in layers, edge
 * first, then interior, pressed shade and title, so a subclass can replace the bezel alone.
 */
#include "qz_controls.h"

#include <QGraphicsOpacityEffect>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QToolTip>

#include <cmath>
#include <map>
#include <mutex>

#include "app_common.h"
#include "qz_controls_geometry.h"

namespace camdralox {

QColor qz_color(char const* hex) {
    auto c = AppCommon::colorFromHexString(hex);
    // Text that does not parse as a colour gives black.
    if (!c) return QColor(Qt::black);
    return QColor::fromRgbF(c->red, c->green, c->blue, c->alpha);
}

QColor const& CGColor_qz(QColor const& color) {
    static std::mutex mutex;
    // Map nodes never move, so the colours handed out stay where they are.
    static std::map<quint64, QColor> colorLookup;
    std::lock_guard<std::mutex> g(mutex);
    // The key is the 64-bit RGBA value, so the same colour given as HSV and as RGB shares one
    // entry. Entries are never erased, which keeps the returned references valid.
    quint64 const key = color.rgba64();
    auto it = colorLookup.find(key);
    if (it == colorLookup.end()) it = colorLookup.emplace(key, color.toRgb()).first;
    return it->second;
}

void qz_fade_widget(QWidget* widget, double opacity, int milliseconds) {
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(widget->graphicsEffect());
    if (effect == nullptr) {
        effect = new QGraphicsOpacityEffect(widget);
        effect->setOpacity(1.0);
        widget->setGraphicsEffect(effect);
    }
    // Fades are children of the effect, so this finds those still running. They must go first, or
    // two animations would write the same opacity in turn.
    for (auto* running : effect->findChildren<QPropertyAnimation*>(QString(), Qt::FindDirectChildrenOnly)) {
        running->stop();
        delete running;
    }
    if (milliseconds <= 0) {
        effect->setOpacity(opacity);
        return;
    }
    // No start value is set, so the fade begins at the present opacity: one interrupted at 0.4
    // goes on from 0.4 without a jump.
    auto* fade = new QPropertyAnimation(effect, "opacity", effect);
    fade->setDuration(milliseconds);
    fade->setEndValue(opacity);
    fade->start(QAbstractAnimation::DeleteWhenStopped);
}

double qz_widget_opacity(QWidget const* widget) {
    auto const* effect = qobject_cast<QGraphicsOpacityEffect const*>(widget->graphicsEffect());
    return effect != nullptr ? effect->opacity() : 1.0;
}

QZSpinner::QZSpinner(QWidget* parent) : QWidget(parent) {
    // Twelve steps of 83 ms make 996 ms, about one turn a second.
    timer_.setInterval(83);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] {
        phase_ = (phase_ + 1) % 12;
        update();
    });
}

void QZSpinner::startAnimation() { timer_.start(); }

// phase_ is kept, so the next start goes on from the same tick.
void QZSpinner::stopAnimation() { timer_.stop(); }

void QZSpinner::paintEvent(QPaintEvent*) {
    if (!timer_.isActive()) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    double const side = std::min(width(), height());
    p.translate(width() / 2.0, height() / 2.0);
    for (int i = 0; i < 12; ++i) {
        QColor tick(Qt::darkGray);
        // With phase_ at 3, tick 3 gives 0 and alpha 0.15, while tick 2 gives 11 and alpha 1.0, so
        // the brightest tick is the one just behind phase_. Adding 12 keeps the remainder from
        // going negative.
        tick.setAlphaF(0.15 + 0.85 * ((i - phase_ + 12) % 12) / 11.0);
        p.setPen(QPen(tick, side / 12, Qt::SolidLine, Qt::RoundCap));
        // The round cap adds half the pen width, side / 24, so the tick ends at about 0.49 of the
        // side and stays inside the widget.
        p.drawLine(QPointF(0, -side * 0.25), QPointF(0, -side * 0.45));
        p.rotate(30);
    }
}

QZLoadingOverlay::QZLoadingOverlay(QWidget* view) : viewToOverlay(view) {
    // A clear view: nothing of its own is painted, only the spinner.
    setAttribute(Qt::WA_NoSystemBackground);
    setAutoFillBackground(false);
    progressIndicator = new QZSpinner(this);
    // Starts fully transparent, so that the first displayOverlay() has something to fade in from.
    qz_fade_widget(this, 0.0, 0);
    if (view != nullptr) setGeometry(view->geometry());
}

void QZLoadingOverlay::updateFrames() {
    if (viewToOverlay == nullptr) return;
    // geometry() is in the coordinates of the view's parent, which fits because displayOverlay()
    // makes the overlay a child of that same parent. The spinner's frame is relative to the
    // overlay, so it needs the size alone.
    QRect const frame = viewToOverlay->geometry();
    setGeometry(frame);
    ScreenRect const s = overlay_spinner_frame(frame.width(), frame.height());
    progressIndicator->setGeometry(static_cast<int>(std::lround(s.x)), static_cast<int>(std::lround(s.y)),
                                   static_cast<int>(s.width), static_cast<int>(s.height));
}

void QZLoadingOverlay::displayOverlay() {
    updateFrames();
    if (viewToOverlay != nullptr && viewToOverlay->parentWidget() != nullptr) {
        // setParent() hides the widget, so show() has to come after it; raise() puts the overlay
        // above the view it covers.
        if (parentWidget() != viewToOverlay->parentWidget()) setParent(viewToOverlay->parentWidget());
        raise();
        show();
    }
    progressIndicator->startAnimation();
    qz_fade_widget(this, 1.0, kControlFadeMs);
}

void QZLoadingOverlay::hideOverlay() {
    progressIndicator->stopAnimation();
    qz_fade_widget(this, 0.0, kControlFadeMs);
    // Not cancelled by a later displayOverlay: the overlay leaves anyway.
    QTimer::singleShot(kOverlayRemovalDelayMs, this, [this] { removeFromSuperview(); });
}

void QZLoadingOverlay::hideOverlayAfterDelay(double seconds) {
    // The cap of one day gives at most 86,400,000 ms, which fits an int; 1.5 seconds gives 1500.
    // Negative values and NaN fail the comparison and become 0.
    int const ms = seconds > 0 ? static_cast<int>(std::lround(std::min(seconds, 86400.0) * 1000)) : 0;
    QTimer::singleShot(ms, this, [this] { hideOverlay(); });
}

// Detaches without deleting, so displayOverlay() can attach the overlay again. A second removal
// timer finds no parent and does nothing.
void QZLoadingOverlay::removeFromSuperview() {
    if (parentWidget() == nullptr) return;
    hide();
    setParent(nullptr);
}

QZGradientView::QZGradientView(QWidget* parent)
    : QWidget(parent),
      colorArray{qz_color(kGradientViewBottomColor), qz_color(kGradientViewTopColor)},
      angle(kGradientViewAngle) {}

void QZGradientView::paintEvent(QPaintEvent* event) {
    if (colorArray.empty()) return;
    QPainter p(this);
    if (colorArray.size() == 1) {
        p.fillRect(event->rect(), colorArray.front());
        return;
    }
    // The line is worked out from the current size at each painting, so the gradient follows a
    // resize.
    GradientLine const line = gradient_line(width(), height(), angle);
    QLinearGradient gradient(line.x0, line.y0, line.x1, line.y1);
    std::vector<double> const stops = gradient_stops(colorArray.size());
    for (size_t i = 0; i < stops.size(); ++i) gradient.setColorAt(stops[i], colorArray[i]);
    p.fillRect(rect(), gradient);
}

namespace {
QPainterPath qz_rounded(QRectF const& r) {
    QPainterPath path;
    path.addRoundedRect(r, kButtonCornerRadius, kButtonCornerRadius);
    return path;
}
QRectF qz_interior(QRectF const& frame) {
    return frame.adjusted(kButtonInteriorInset, kButtonInteriorInset, -kButtonInteriorInset, -kButtonInteriorInset);
}
}  // namespace

QZButton::QZButton(QString const& title, QWidget* parent) : QPushButton(title, parent) {
    setAttribute(Qt::WA_NoSystemBackground);
}

bool QZButton::handlingInput(unsigned long& stamp) const {
    // The stamp is written in both cases but belongs to an input event in progress only when the
    // result is true.
    stamp = handlingStamp_;
    return handling_;
}

bool QZButton::event(QEvent* event) {
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::KeyPress:
    case QEvent::KeyRelease: {
        // Handling can nest, for instance when a click's handler opens a dialog with its own event
        // loop. Saving the outer values lets the outer event find its own stamp again afterwards.
        bool const outer = handling_;
        unsigned long const outerStamp = handlingStamp_;
        handling_ = true;
        handlingStamp_ = static_cast<QInputEvent*>(event)->timestamp();
        QPointer<QZButton> const self(this);  // a click's handler may delete it
        bool const handled = QPushButton::event(event);
        if (self) {
            handling_ = outer;
            handlingStamp_ = outerStamp;
        }
        return handled;
    }
    default:
        return QPushButton::event(event);
    }
}

QSize QZButton::sizeHint() const {
    QSize const title = fontMetrics().size(Qt::TextSingleLine, text());
    // A title of 40 by 16 pixels gives the minimum, 80 by 28; one 100 pixels wide gives 124.
    return {std::max(80, title.width() + 24), std::max(28, title.height() + 12)};
}

void QZButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    drawBezel(p, QRectF(rect()));
    // Enabled or not, the title keeps the colour it has when enabled.
    p.setPen(palette().color(QPalette::Active, QPalette::ButtonText));
    p.setFont(font());
    p.drawText(rect(), Qt::AlignCenter, text());
}

void QZButton::drawBezel(QPainter& p, QRectF const& frame) {
    // The full frame is filled with the edge colour and the smaller interior painted over it,
    // which leaves the rim visible as a border.
    fillButtonFrame(p, frame, kDefaultButtonEdgeColor);
    fillButtonInterior(p, frame, kDefaultButtonFillColor);
    drawSelectedOverlay(p, frame);
}

void QZButton::fillButtonFrame(QPainter& p, QRectF const& frame, char const* hex) {
    p.save();
    p.fillPath(qz_rounded(frame), qz_color(hex));
    p.restore();
}

void QZButton::fillButtonInterior(QPainter& p, QRectF const& frame, char const* hex) {
    fillButtonFrame(p, qz_interior(frame), hex);
}

void QZButton::drawSelectedOverlay(QPainter& p, QRectF const& frame) {
    if (!isDown()) return;
    p.save();
    // The clip keeps the shade off the corners outside the rounded shape.
    p.setClipPath(qz_rounded(frame));
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    p.fillRect(frame, QColor::fromRgbF(0, 0, 0, kPressedOverlayAlpha));
    p.restore();
}

void QZGradientButton::drawBezel(QPainter& p, QRectF const& frame) {
    fillButtonFrame(p, frame, kDefaultButtonEdgeColor);
    QRectF const inner = qz_interior(frame);
    GradientLine const line = gradient_line(inner.width(), inner.height(), 90);
    // The line is computed for a rectangle starting at 0,0, so the interior's own offset is added
    // to both ends.
    QLinearGradient gradient(inner.x() + line.x0, inner.y() + line.y0, inner.x() + line.x1, inner.y() + line.y1);
    gradient.setColorAt(0.0, qz_color(kDefaultButtonFillColor));
    gradient.setColorAt(0.62, qz_color(kDefaultButtonEdgeColor));
    gradient.setColorAt(1.0, qz_color(kGradientButtonEndColor));
    p.save();
    p.setClipPath(qz_rounded(inner));
    p.fillRect(inner, gradient);
    p.restore();
    drawSelectedOverlay(p, frame);
}

// Cuts at spaces from the right: "Spring final match" is tried as "Spring final…", then as
// "Spring…". If neither fits, or there is no space to cut at, the cut falls inside a word.
QString elide_at_word(QString const& text, QFontMetrics const& metrics, int width) {
    if (metrics.horizontalAdvance(text) <= width) return text;
    QString const ellipsis(QChar(0x2026));
    // The longest run of whole words that fits with the ellipsis after it.
    for (int end = text.lastIndexOf(' '); end > 0; end = text.lastIndexOf(' ', end - 1)) {
        QString const kept = text.left(end).trimmed();
        if (!kept.isEmpty() && metrics.horizontalAdvance(kept + ellipsis) <= width) return kept + ellipsis;
    }
    return metrics.elidedText(text, Qt::ElideRight, width);
}

QZElidedLabel::QZElidedLabel(QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
    // With the Ignored policy and a minimum width of 0, a layout may make the label narrower than
    // its text, which is what brings the eliding into play.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

QSize QZElidedLabel::minimumSizeHint() const { return QSize(0, QLabel::minimumSizeHint().height()); }

QString QZElidedLabel::shownText() const { return elide_at_word(text(), fontMetrics(), contentsRect().width()); }

void QZElidedLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(palette().color(foregroundRole()));
    painter.drawText(contentsRect(), static_cast<int>(alignment()) | Qt::TextSingleLine, shownText());
}

bool QZElidedLabel::event(QEvent* event) {
    // The full text appears as a tooltip only while it is cut; otherwise QLabel handles the event.
    if (event->type() == QEvent::ToolTip && shownText() != text()) {
        QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(), text(), this);
        return true;
    }
    return QLabel::event(event);
}

QZClickableLabelView::QZClickableLabelView(QWidget* parent) : QLabel(parent) {
    setWordWrap(false);
    setFrameShape(QFrame::NoFrame);
    setAutoFillBackground(false);
    setTextFormat(Qt::PlainText);
    setTextInteractionFlags(Qt::NoTextInteraction);
    setMouseTracking(true);
}

void QZClickableLabelView::setStringValue(QString const& text) {
    setText(text);
    double const width = clickable_label_width(fontMetrics().horizontalAdvance(text));
    // Rounded up, since cutting off the fraction could clip the last letter.
    setFixedWidth(static_cast<int>(std::ceil(width)));
}

void QZClickableLabelView::underlineLabel(bool underline) {
    QFont f = font();
    f.setUnderline(underline);
    setFont(f);
}

void QZClickableLabelView::mousePressEvent(QMouseEvent* event) {
    isClicking = true;
    event->accept();
}

void QZClickableLabelView::mouseMoveEvent(QMouseEvent* event) {
    // Leaving the label while pressed gives up the click.
    if (isClicking && !rect().contains(event->pos())) {
        // Coming back inside with the button still held does not renew the click; that takes a new
        // press.
        isClicking = false;
        underlineLabel(false);
    }
    QLabel::mouseMoveEvent(event);
}

void QZClickableLabelView::mouseReleaseEvent(QMouseEvent* event) {
    bool const click = isClicking && rect().contains(event->pos());
    isClicking = false;
    event->accept();
    // The delegate is called last, after isClicking is reset, so nothing here touches the label
    // once its code has run.
    if (click && labelDelegate != nullptr) labelDelegate->labelClicked();
}

void QZClickableLabelView::enterEvent(QEvent*) { underlineLabel(true); }

void QZClickableLabelView::leaveEvent(QEvent*) {
    isClicking = false;
    underlineLabel(false);
}

}  // namespace camdralox
