// The kit's SQLite part on real database files.
#include "Connection.h"
#include "FileStamp.h"
#include "Statement.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

namespace {

}
