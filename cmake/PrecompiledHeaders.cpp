// The holders of the precompiled headers compile this file only so that
// CMake builds their headers (see PrecompiledHeaders.cmake).
