// A program that does nothing: the reference the start-up benchmark compares
// the launcher's exec-to-exit time against (built with the same compiler and
// flags as the launcher).
int main() { return 0; }
