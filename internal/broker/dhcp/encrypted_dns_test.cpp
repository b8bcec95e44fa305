#include "internal/broker/dhcp/dhcp.h"
