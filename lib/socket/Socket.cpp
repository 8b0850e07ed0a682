#include "Socket.h"
