// Template definitions of json.hpp.
#pragma once
