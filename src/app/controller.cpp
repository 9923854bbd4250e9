// Application controller (UI-free): start-up and the event log.
#include "common/common.h"
