/*
 * Draws the row of arrow tabs and turns mouse events on them into step clicks. The header creates
 * one step view per name, places them by their measured widths and acts as their delegate: a press
 * and release inside a clickable step reaches stepViewClicked, which turns the view into an index
 * for the header's own delegate. Each step's active, clickable and hover flags decide its images,
 * its tint and whether it responds. Clickable steps are worked out from the active index, so the
 * active step has to be set first.
 */
#include "qz_step_progress_header.h"

#include <QFile>
#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>

#include <cmath>
#include <cstdlib>

#include "qt_platform.h"
#include "step_header_layout.h"

namespace camdralox {
namespace {

QRect rect_of(ScreenRect const& r) {
    // The casts cut fractions off and do not round: 10.9 becomes 10.
    return QRect(static_cast<int>(r.x), static_cast<int>(r.y), static_cast<int>(r.width), static_cast<int>(r.height));
}

// Black at the single-precision 0.2 that the tint has always used.
constexpr float kTintAlpha = 0.2f;

}  // namespace

QImage tintedImageFromImage(QImage const& image) {
    // Works on a converted copy, so the caller's image is untouched and the copy has the alpha
    // channel that the composition mode below depends on.
    QImage tinted = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QPainter p(&tinted);
    // SourceAtop keeps the alpha of the image, so transparent pixels around an arrow stay
    // transparent. An opaque channel value of 200 comes out as about 160, which is 200 times 0.8.
    p.setCompositionMode(QPainter::CompositionMode_SourceAtop);
    p.fillRect(tinted.rect(), QColor::fromRgbF(0, 0, 0, static_cast<double>(kTintAlpha)));
    return tinted;
}

void use_application_fonts() {
    if (std::getenv("FONTCONFIG_FILE") != nullptr) return;
    QString const conf = resource_path("fonts.conf");
    // Without the file the variable stays unset, and the usual font configuration applies.
    if (QFile::exists(conf)) qputenv("FONTCONFIG_FILE", QFile::encodeName(conf));
}

QFont step_header_font() {
    QFont font("Avenir");
    // The size is in pixels, not points, so the text does not grow with the screen's DPI while the
    // tabs are laid out in pixels.
    font.setPixelSize(14);
    return font;
}

QZStepView::QZStepView(QString const& name, QFont const& font, QWidget* parent)
    : QWidget(parent), stepName(name), labelFont(font) {
    // Rounded up, so 61.2 becomes 62 and the last letter is not cut off. The label must use the
    // same font as this measurement.
    double const w = std::ceil(QFontMetricsF(font).horizontalAdvance(name));
    StepViewFrames const f = step_view_frames(w);
    setGeometry(rect_of(f.view));
    leftAndCenterView = new QWidget(this);
    leftAndCenterView->setGeometry(rect_of(f.leftAndCenter));
    rightView = new QWidget(this);
    rightView->setGeometry(rect_of(f.right));
    stepLabel = new QLabel(name, this);
    stepLabel->setGeometry(rect_of(f.label));
    stepLabel->setFont(font);
    stepLabel->setTextInteractionFlags(Qt::NoTextInteraction);
    // The marks and the label only show; the step takes the pointer.
    for (QWidget* child : {leftAndCenterView, rightView, static_cast<QWidget*>(stepLabel)}) {
        child->setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    // Moves are then reported without a pressed button. mouseMoveEvent needs them to start the
    // hover on a step that becomes clickable while the pointer is already over it.
    setMouseTracking(true);
    // The flag is false already; the call is made to give the label its white text.
    setIsActive(false);
}

void QZStepView::setIsActive(bool active) {
    isActive_ = active;
    QPalette pal = stepLabel->palette();
    pal.setColor(QPalette::WindowText, active ? Qt::black : Qt::white);
    stepLabel->setPalette(pal);
    update();
}

QImage QZStepView::imageNamed(QString const& name) const {
    QImage const image(resource_path(name));
    // An image that cannot be loaded comes back null and untinted, and paintEvent then leaves that
    // part undrawn.
    return mouseIsOver && !image.isNull() ? tintedImageFromImage(image) : image;
}

void QZStepView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    QImage const fill = imageNamed(isActive_ ? "step-fill-on.tiff" : "header_fill.png");
    // The brush repeats the fill image across the area, whereas the tip below is scaled to its
    // rectangle.
    if (!fill.isNull()) p.fillRect(leftAndCenterView->geometry(), QBrush(fill));
    QImage const tip = imageNamed(isActive_ ? "active-right.tiff" : "inactive-right.tiff");
    if (!tip.isNull()) p.drawImage(rightView->geometry(), tip);
}

void QZStepView::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && isClickable) isClicking = true;
    // Accepted even when the step is not clickable, so the press does not go on to the header
    // behind it.
    event->accept();
}

void QZStepView::mouseMoveEvent(QMouseEvent* event) {
    // Leaving the step while pressed gives up the click, as leaving does.
    if (!rect().contains(event->pos())) {
        leaveEvent(event);
    } else if (!mouseIsOver && (isClickable || isActive_)) {
        // Restores only the hover. isClicking stays false, so dragging out and back in does not
        // count as a click.
        enterEvent(event);
    }
    event->accept();
}

void QZStepView::mouseReleaseEvent(QMouseEvent* event) {
    // Worked out before isClicking is cleared. The delegate is called last, when the step is back
    // at rest.
    bool const click = isClickable && isClicking && rect().contains(event->pos());
    isClicking = false;
    event->accept();
    if (click && delegate != nullptr) delegate->stepViewClicked(this);
}

void QZStepView::enterEvent(QEvent*) {
    if (!isClickable && !isActive_) return;
    mouseIsOver = true;
    repaint();
}

void QZStepView::leaveEvent(QEvent*) {
    isClicking = false;
    // isClickable is not tested here, so a step that stopped being clickable under the pointer
    // still loses its tint.
    if (!mouseIsOver) return;
    mouseIsOver = false;
    repaint();
}

QZStepProgressHeader::QZStepProgressHeader(QStringList const& stepNames, QWidget* parent) : QWidget(parent) {
    setObjectName("stepHeader");
    QFont const font = step_header_font();
    backgroundColor = QBrush(QImage(resource_path("header_fill.png")));
    std::vector<double> widths;
    for (QString const& name : stepNames) {
        auto* step = new QZStepView(name, font, this);
        step->delegate = this;
        steps_.push_back(step);
        widths.push_back(step->width());
    }
    std::vector<double> const xs = step_positions(widths);
    for (size_t i = 0; i < steps_.size(); ++i) {
        steps_[i]->move(static_cast<int>(xs[i]), 0);
        // Each later step lies under the earlier ones: every tip covers the
        // start of the next step.
        steps_[i]->lower();
    }
    usernameView = new QZClickableLabelView(this);
    usernameView->setObjectName("headerUser");
    usernameView->setFont(font);
    QPalette pal = usernameView->palette();
    pal.setColor(QPalette::WindowText, Qt::white);
    usernameView->setPalette(pal);
    usernameView->labelDelegate = this;
    usernameView->setGeometry(0, 0, 0, 0);
    usernameView->hide();
    // With no steps this call is ignored and the active index stays -1.
    setActiveStepAtIndex(0);
}

void QZStepProgressHeader::setActiveStepAtIndex(int index) {
    if (index < 0 || static_cast<size_t>(index) >= steps_.size()) return;
    for (size_t i = 0; i < steps_.size(); ++i) steps_[i]->setIsActive(static_cast<int>(i) == index);
    activeStepIndex_ = index;
}

void QZStepProgressHeader::setPreviousStepsClickable(bool clickable) {
    // The result holds for the active index at this moment, so a later change of the active step
    // needs another call. One entry per step is expected, as c[i] is not range-checked.
    std::vector<bool> const c = clickable_steps(static_cast<int>(steps_.size()), activeStepIndex_, clickable);
    for (size_t i = 0; i < steps_.size(); ++i) steps_[i]->isClickable = c[i];
}

void QZStepProgressHeader::setLoggedInUser(QString const& name) {
    loggedInUser_ = name;
    usernameView->setStringValue(name);
    usernameView->show();
    // The name is not placed here; the repaint does that through placeUsername.
    update();
}

void QZStepProgressHeader::stepViewClicked(QZStepView* step) {
    for (size_t i = 0; i < steps_.size(); ++i) {
        if (steps_[i] == step && delegate != nullptr) delegate->stepClickedAtIndex(static_cast<int>(i));
    }
}

void QZStepProgressHeader::labelClicked() {
    if (delegate != nullptr) delegate->usernameClicked();
}

void QZStepProgressHeader::placeUsername() {
    QRect const g = usernameView->geometry();
    int const x = static_cast<int>(header_user_x(width(), g.width()));
    // Runs on every paint, so the geometry is set only when it differs; a change asks for another
    // repaint. The label also takes the header's full height.
    if (g != QRect(x, g.y(), g.width(), height())) usernameView->setGeometry(x, g.y(), g.width(), height());
}

void QZStepProgressHeader::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    p.fillRect(rect(), backgroundColor);
    placeUsername();
}

void QZStepProgressHeader::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    update();
}

}  // namespace camdralox
