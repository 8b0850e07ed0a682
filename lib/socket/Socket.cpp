#include "Socket.h"

int CMySocket::DoSocketConnect(const char *, uint16_t) { return -1; }
int CMySocket::DoSocketListen(uint16_t) { return -1; }
int CMySocket::DoSocketAccept(int) { return -1; }
void CMySocket::CheckSocketError(int, const char *) {}
void CMySocket::socketErrorExit(const char *) {}
