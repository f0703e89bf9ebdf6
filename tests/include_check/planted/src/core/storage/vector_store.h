#pragma once

#include "core/storage/internal/mapped_file.h"
