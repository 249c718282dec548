#include "config/ConfigItem.h"
