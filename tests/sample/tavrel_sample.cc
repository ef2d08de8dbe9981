// Writes recorder-style sample recordings into a folder (filled in with the
// fixture builder).
int main() { return 0; }
