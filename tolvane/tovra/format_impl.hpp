// Template definitions of format.hpp.
#pragma once
