// QtTrayRunLoop: the agent bridge's main thread served by the Qt event loop: posted work and
// repeating timers run on the thread of the context object (the GUI thread).
#pragma once

#include <QObject>
#include <QPointer>

#include "platform/linux/KelvoClient/Source Files/itray_run_loop.h"

class QtTrayRunLoop : public ITrayRunLoop {
public:
    // context: where the work runs; null: the application object.
    explicit QtTrayRunLoop(QObject* context = nullptr);

    // Any thread; dropped once the context is gone.
    void post(std::function<void()> work) override;
    std::shared_ptr<ITrayTimer> scheduleRepeating(std::chrono::milliseconds interval,
                                                  std::function<void()> work) override;

private:
    QPointer<QObject> context_;
};
