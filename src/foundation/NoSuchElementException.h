#pragma once

// Thrown as a pointer by StringTokenizer when no token is left.
class NoSuchElementException {};
