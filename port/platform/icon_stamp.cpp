#include "icon_stamp.h"
