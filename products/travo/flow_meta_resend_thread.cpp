/*
 * Sets up the shared timer thread body for re-sending metadata: thread name, 250 ms period, log
 * source, and start, run and cancel texts.
 */
#include "products/travo/flow_meta_resend_thread.h"

#include "utils/log.h"

static LogSource logger("flowMetaResendThread", nullptr);

flowMetaResendThread::flowMetaResendThread()
    : flowTimerThread("flowMetaResendThread", kPeriod, logger,
                      Texts{"flowMetaResendThread::start",
                            "flowMetaResendThread::run",
                            "META Resend timer cancelled : "}) {}
