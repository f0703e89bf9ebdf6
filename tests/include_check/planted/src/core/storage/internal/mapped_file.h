// Internal to core/storage.
#pragma once
