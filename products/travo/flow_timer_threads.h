// The three flow timer threads in one include: metadata re-send, keep-alive, data-path check.
#pragma once

#include "products/travo/datapath_connectivity_thread.h"
#include "products/travo/flow_keepalive_thread.h"
#include "products/travo/flow_meta_resend_thread.h"
