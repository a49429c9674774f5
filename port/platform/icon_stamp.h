/* The header's name before 1.3: qel_icon_stamp.h declares the game's calls. */
#include "qel_icon_stamp.h"
