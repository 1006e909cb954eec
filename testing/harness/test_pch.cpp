// The program that carries the test programs' shared precompiled header
// (cmake/VelkTesting.cmake); it does nothing.
int main() { return 0; }
