#include "Process.h"
