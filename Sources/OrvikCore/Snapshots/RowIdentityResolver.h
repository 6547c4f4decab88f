#pragma once

// ComparisonIdentity and RowIdentityResolver are declared with the connection layer, which the
// snapshot comparison and reviewed changes both build on.
#include "OrvikCore/Database/RowIdentity.h"
