/*
 * Constructs the data-path timer thread: its flowTimerThread base receives the name, the 10 s
 * kPeriod, this file's log source and three log texts.
 */
#include "products/travo/datapath_connectivity_thread.h"

#include "utils/log.h"

static LogSource logger("datapathConnectivityThread", nullptr);

datapathConnectivityThread::datapathConnectivityThread()
    : flowTimerThread("datapathConnectivityThread", kPeriod, logger,
                      Texts{"datapathConnectivityThread::start",
                            "datapathConnectivityThread::run",
                            "data connectivity timer cancelled : "}) {}
