// Step 1: the live events of the account, refreshed every 10 s, merged by id
// by the core's event list; one event is picked and carried on.
#pragma once

#include <QAbstractTableModel>
#include <QLabel>
#include <QTableView>
#include <QTimer>

#include <memory>
#include <vector>

#include "event_list_model.h"
#include "qz_view_controller.h"

namespace camdralox {

// Refresh period of the event list while the screen is shown.
inline constexpr int kEventRefreshIntervalMs = 10000;
// The overlay stays this long after a merge.
inline constexpr double kEventOverlayHideDelaySeconds = 1.0;

class QZEventSelectionViewControllerDelegate {
public:
    virtual ~QZEventSelectionViewControllerDelegate() = default;
    virtual void refreshEventsButtonClicked() = 0;
    virtual void displayCMSEvents() = 0;
};

// The table's rows: the core's event list, announced row by row.
class QZEventTableModel : public QAbstractTableModel, private EventList::Observer {
public:
    using QAbstractTableModel::QAbstractTableModel;
    int rowCount(QModelIndex const& parent = QModelIndex()) const override;
    int columnCount(QModelIndex const& parent = QModelIndex()) const override;
    QVariant data(QModelIndex const& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    void merge(std::vector<QZEvent> const& fresh) { events_.merge(fresh, this); }
    std::vector<QZEvent> const& events() const { return events_.entries(); }

private:
    void willRemove(size_t row) override;
    void didRemove() override { endRemoveRows(); }
    void willInsert(size_t first, size_t last) override;
    void didInsert() override { endInsertRows(); }
    EventList events_;
};

class QZEventSelectionViewController final : public QZViewController, public QZClickableLabelViewDelegate {
public:
    explicit QZEventSelectionViewController(QWidget* parent = nullptr);
    ~QZEventSelectionViewController() override;

    void awakeFromNib() override;
    void viewWasPresented() override;
    void prepareForViewToDisappear() override;

    void refreshButtonClicked();
    // From any thread: merged on the main thread.
    void finishedLoadingData(std::vector<QZEvent> const& events);
    // A refresh failed: the spinner stops and the reason is shown until a
    // refresh succeeds; the list stays as it is.
    void refreshFailed(QString const& reason);
    void tableViewSelectionDidChange();
    void nextButtonClicked();
    void labelClicked() override;

    // The picked entry, if any.
    std::optional<QZEvent> selectedEntry() const;

    QZEventSelectionViewControllerDelegate* delegate = nullptr;
    QZEventTableModel* eventArrayController;
    QTableView* eventTableView;
    QWidget* tableViewContainer;
    QZClickableLabelView* cmsLinkLabel;
    QLabel* cmsLabel;
    QZButton* refreshButton;
    QLabel* refreshFailureLabel;
    std::unique_ptr<QZLoadingOverlay> loadingOverlay;
    QTimer refreshTimer;
};

}  // namespace camdralox
