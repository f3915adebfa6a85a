/* A host of its own, built against the installed header and library only:
 * loads one image module, decodes a picture from a file and prints its size
 * and depth. */
#include <dlfcn.h>
#include <stdio.h>

#include <dibplugin.h>

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: decode MODULE.so PICTURE\n");
    return 2;
  }
  void *module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (module == NULL) {
    fprintf(stderr, "decode: %s\n", dlerror());
    return 1;
  }
  GetPictureFunction getPicture;
  *(void **)&getPicture = dlsym(module, "GETPICTURE");
  if (getPicture == NULL) {
    fprintf(stderr, "decode: no GETPICTURE\n");
    dlclose(module);
    return 1;
  }
  uint16_t infoHandle = 0, bitsHandle = 0;
  int16_t result = getPicture(argv[2], 0, InputKindFile, &infoHandle, &bitsHandle, NULL, 0);
  int status = 1;
  if (result != ResultOk) {
    fprintf(stderr, "decode: result %d\n", result);
  } else {
    const BitmapInfoHeader *header = (const BitmapInfoHeader *)GlobalLock(infoHandle);
    if (header != NULL && GlobalLock(bitsHandle) != NULL) {
      printf("%d x %d, %u bits per pixel\n", (int)header->biWidth, (int)header->biHeight,
             (unsigned)header->biBitCount);
      status = 0;
      GlobalUnlock(bitsHandle);
    }
    if (header != NULL) GlobalUnlock(infoHandle);
  }
  if (infoHandle != 0) GlobalFree(infoHandle);
  if (bitsHandle != 0) GlobalFree(bitsHandle);
  dlclose(module);
  return status;
}
