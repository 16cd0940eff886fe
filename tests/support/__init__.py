"""What the end-to-end tests are built from: the daemon under test, and the real peers it talks to."""
