// Linked like the program, with every shared library kept, so that the
// licences page can list what the program loads without waiting for the
// program itself (whose pages hold that list).
int main() { return 0; }
