// The entry point of varko-broker; the command-line dispatch lives in the
// service module.
int main() { return 0; }
