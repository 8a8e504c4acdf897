/*
 * Sets up the shared timer thread body for keep-alive with its thread name, 5-second period, log
 * source and texts, but no run line.
 */
#include "products/travo/flow_keepalive_thread.h"

#include "utils/log.h"

static LogSource logger("flowKeepaliveThread", nullptr);

flowKeepaliveThread::flowKeepaliveThread()
    : flowTimerThread("flowKeepaliveThread", kPeriod, logger,
                      Texts{"flowKeepaliveThread::start",
                            nullptr,
                            "KA timer cancelled : "}) {}
