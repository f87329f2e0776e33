/*
 * Shows the account's events in a table and passes the picked one on to the next step. A refresh,
 * whether from the button, the timer or the first showing, raises the overlay and asks the
 * delegate for data; the answer comes back through finishedLoadingData or refreshFailed. New data
 * is merged into the table model, which announces each row change to the view, so the selection
 * survives where it can. The advance button follows the selection throughout.
 */
#include "qz_event_selection_view_controller.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QTableView>
#include <QVBoxLayout>

#include "qt_platform.h"

namespace camdralox {
namespace {
// The order is the order on screen, and the last entry serves as the column count, so a new column
// goes before it.
enum EventColumn { kTitleColumn, kStartColumn, kStatusColumn, kColumnCount };
}

// A valid parent is a cell, and cells have no children here; Qt expects 0 for them in a flat
// table.
int QZEventTableModel::rowCount(QModelIndex const& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(events_.size());
}

int QZEventTableModel::columnCount(QModelIndex const& parent) const { return parent.isValid() ? 0 : kColumnCount; }

// A row past the end of the list gives an empty value instead of reading outside the vector; an
// unknown column ends in the default case.
QVariant QZEventTableModel::data(QModelIndex const& index, int role) const {
    if (role != Qt::DisplayRole || !index.isValid() || index.row() >= rowCount()) return {};
    QZEvent const& e = events_.entries()[static_cast<size_t>(index.row())];
    switch (index.column()) {
    case kTitleColumn:
        return QString::fromStdString(shortened_text(e.eventTitle));
    case kStartColumn:
        return QString::fromStdString(e.formattedEventStarted());
    case kStatusColumn:
        return e.eventStatus == "pre" ? L("Pre-Event") : QString::fromStdString(e.formattedEventStatus());
    default:
        return {};
    }
}

QVariant QZEventTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (role != Qt::DisplayRole || orientation != Qt::Horizontal) return {};
    switch (section) {
    case kTitleColumn:
        return L("Event");
    case kStartColumn:
        return L("Started");
    case kStatusColumn:
        return L("Status");
    default:
        return {};
    }
}

// The core calls this before it takes a row out and didRemove afterwards; Qt needs the change to
// lie between the two calls. Qt's range includes both ends, so removing row 2 is announced as 2 to
// 2.
void QZEventTableModel::willRemove(size_t row) {
    beginRemoveRows(QModelIndex(), static_cast<int>(row), static_cast<int>(row));
}

// Both ends are included here too: first 3 and last 5 announce three new rows.
void QZEventTableModel::willInsert(size_t first, size_t last) {
    beginInsertRows(QModelIndex(), static_cast<int>(first), static_cast<int>(last));
}

QZEventSelectionViewController::QZEventSelectionViewController(QWidget* parent) : QZViewController(parent) {
    setObjectName("QZEventSelectionViewController");
    auto* column = new QVBoxLayout(this);
    // The caption and the link read as one sentence: one blank between them.
    auto* top = new QHBoxLayout;
    top->setSpacing(0);
    cmsLabel = new QLabel(L("Live events of your account. Manage them in the "), this);
    cmsLinkLabel = new QZClickableLabelView(this);
    cmsLinkLabel->setStringValue(L("web console"));
    top->addWidget(cmsLabel);
    top->addWidget(cmsLinkLabel);
    top->addStretch(1);
    column->addLayout(top);

    eventArrayController = new QZEventTableModel(this);
    eventTableView = new QTableView(this);
    eventTableView->setObjectName("eventTableView");
    eventTableView->setModel(eventArrayController);
    eventTableView->verticalHeader()->hide();
    eventTableView->horizontalHeader()->setSectionResizeMode(kTitleColumn, QHeaderView::Stretch);
    // The start and status columns fit their longest texts.
    QFontMetrics const metrics = eventTableView->fontMetrics();
    eventTableView->horizontalHeader()->resizeSection(kStartColumn, metrics.horizontalAdvance("00-00-0000 00:00:00") + 24);
    eventTableView->horizontalHeader()->resizeSection(kStatusColumn, metrics.horizontalAdvance(L("Pre-Event")) + 24);
    tableViewContainer = eventTableView;  // the table is its own scroll view
    column->addWidget(eventTableView, 1);
    refreshFailureLabel = new QLabel(this);
    refreshFailureLabel->setObjectName("refreshFailureLabel");
    refreshFailureLabel->setTextFormat(Qt::PlainText);  // the service's words, never markup
    refreshFailureLabel->setWordWrap(true);
    QPalette warning = refreshFailureLabel->palette();
    warning.setColor(QPalette::WindowText, QColor(0xb0, 0x20, 0x20));
    refreshFailureLabel->setPalette(warning);
    refreshFailureLabel->hide();
    column->addWidget(refreshFailureLabel);

    auto* buttons = new QHBoxLayout;
    refreshButton = new QZButton(L("Refresh"), this);
    refreshButton->setObjectName("refreshButton");
    advanceButton = new QZGradientButton(L("Next"), this);
    advanceButton->setObjectName("advanceButton");
    buttons->addWidget(refreshButton);
    buttons->addStretch(1);
    buttons->addWidget(advanceButton);
    column->addLayout(buttons);

    refreshTimer.setInterval(kEventRefreshIntervalMs);
    QObject::connect(&refreshTimer, &QTimer::timeout, this, [this] { refreshButtonClicked(); });
    QObject::connect(refreshButton, &QPushButton::clicked, this, [this] { refreshButtonClicked(); });
    QObject::connect(advanceButton, &QPushButton::clicked, this, [this] { nextButtonClicked(); });
    awakeFromNib();
}

QZEventSelectionViewController::~QZEventSelectionViewController() {
    refreshTimer.stop();
    // The overlay may sit among this screen's children: it goes first.
    loadingOverlay.reset();
}

void QZEventSelectionViewController::awakeFromNib() {
    QZViewController::awakeFromNib();
    // One row at a time, nothing selected at first or on insertion.
    eventTableView->setSelectionMode(QAbstractItemView::SingleSelection);
    eventTableView->setSelectionBehavior(QAbstractItemView::SelectRows);
    eventTableView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    eventTableView->clearSelection();
    // The selection model is created by setModel, so the model has to be set before this. Setting
    // another model later would bring a new selection model without this connection.
    QObject::connect(eventTableView->selectionModel(), &QItemSelectionModel::selectionChanged, this,
                     [this] { tableViewSelectionDidChange(); });
    cmsLinkLabel->labelDelegate = this;
}

void QZEventSelectionViewController::viewWasPresented() {
    QZViewController::viewWasPresented();
    // Each showing gets a fresh overlay, made before the refresh below because that is what
    // displays it.
    loadingOverlay = std::make_unique<QZLoadingOverlay>(tableViewContainer);
    refreshButtonClicked();
    // The timer's first tick comes only after a full interval, which is why the refresh above is
    // started by hand.
    refreshTimer.start();
    tableViewSelectionDidChange();
}

// Stops only the periodic requests; an answer already on its way can still arrive and be merged.
void QZEventSelectionViewController::prepareForViewToDisappear() {
    QZViewController::prepareForViewToDisappear();
    refreshTimer.stop();
}

// The overlay goes up before the delegate is asked. If the delegate reports a failure at once,
// refreshFailed then hides an overlay that is already showing; in the other order it would stay
// up.
void QZEventSelectionViewController::refreshButtonClicked() {
    if (loadingOverlay) loadingOverlay->displayOverlay();
    if (delegate != nullptr) delegate->refreshEventsButtonClicked();
}

// The lambda holds its own copy of the events, so the caller's vector need not outlive the call.
void QZEventSelectionViewController::finishedLoadingData(std::vector<QZEvent> const& events) {
    run_on_main(
        [this, events] {
            // The table moves its selection to a neighbour when the selected
            // row goes; the operator's pick must not change behind their back.
            std::optional<QZEvent> const picked = selectedEntry();
            eventArrayController->merge(events);
            std::optional<QZEvent> const now = selectedEntry();
            // Compares ids, not rows. If event 7 was picked and rows are inserted above it, its id
            // still matches and the pick stays; if event 7 is gone and the table has moved to
            // event 8, the ids differ and the selection is cleared.
            if (picked && (!now || now->eventID != picked->eventID)) {
                eventTableView->selectionModel()->clear();
            }
            // Selection signals can arrive in the middle of the merge, so the button is settled
            // once more when rows and entries agree again.
            tableViewSelectionDidChange();
            refreshFailureLabel->hide();
            if (loadingOverlay) loadingOverlay->hideOverlayAfterDelay(kEventOverlayHideDelaySeconds);
        },
        this);
}

// Touches the widgets directly, unlike finishedLoadingData, so it must be called on the main
// thread. The timer keeps running and the next tick tries again.
void QZEventSelectionViewController::refreshFailed(QString const& reason) {
    refreshFailureLabel->setText(L("The event list could not be refreshed: ") + reason);
    refreshFailureLabel->show();
    if (loadingOverlay) loadingOverlay->hideOverlay();
}

// Returns a copy, so the result stays valid when a merge changes the list; finishedLoadingData
// relies on this to compare the pick before and after.
std::optional<QZEvent> QZEventSelectionViewController::selectedEntry() const {
    QModelIndexList const rows = eventTableView->selectionModel()->selectedRows();
    if (rows.isEmpty()) return std::nullopt;
    int const row = rows.first().row();
    auto const& entries = eventArrayController->events();
    if (row < 0 || static_cast<size_t>(row) >= entries.size()) return std::nullopt;
    return entries[static_cast<size_t>(row)];
}

void QZEventSelectionViewController::tableViewSelectionDidChange() {
    setAdvanceButtonEnabled(selectedEntry().has_value());
}

// Without a selection or a base delegate nothing happens, so the step never advances with an empty
// pick.
void QZEventSelectionViewController::nextButtonClicked() {
    std::optional<QZEvent> picked = selectedEntry();
    if (!picked || baseDelegate == nullptr) return;
    QZAdvanceParameters params;
    params.selectedEvent = std::move(picked);
    baseDelegate->advanceButtonClickedInViewController(this, params);
}

void QZEventSelectionViewController::labelClicked() {
    if (delegate != nullptr) delegate->displayCMSEvents();
}

}  // namespace camdralox
