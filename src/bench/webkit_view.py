"""The web view settings the benches share with the desktop program: without a graphics processor
(every GL device a software rasteriser, as on Xvfb in a virtual machine) the program draws its
pages without accelerated compositing, and so do the benches unless told otherwise."""
import ctypes


def gl_device_extensions():
    """The extension list of every GL device EGL offers; empty when it cannot list them."""
    try:
        egl = ctypes.CDLL("libEGL.so.1")
    except OSError:
        return []
    egl.eglGetProcAddress.restype = ctypes.c_void_p
    egl.eglGetProcAddress.argtypes = [ctypes.c_char_p]
    devices_at = egl.eglGetProcAddress(b"eglQueryDevicesEXT")
    string_at = egl.eglGetProcAddress(b"eglQueryDeviceStringEXT")
    if not devices_at or not string_at:
        return []
    query_devices = ctypes.CFUNCTYPE(ctypes.c_uint, ctypes.c_int, ctypes.POINTER(ctypes.c_void_p),
                                     ctypes.POINTER(ctypes.c_int))(devices_at)
    query_string = ctypes.CFUNCTYPE(ctypes.c_char_p, ctypes.c_void_p, ctypes.c_int)(string_at)
    devices = (ctypes.c_void_p * 16)()
    count = ctypes.c_int(0)
    if not query_devices(16, devices, ctypes.byref(count)):
        return []
    EGL_EXTENSIONS = 0x3055
    return [(query_string(devices[i], EGL_EXTENSIONS) or b"").decode() for i in range(count.value)]


def only_software_devices():
    found = gl_device_extensions()
    return bool(found) and all("EGL_MESA_device_software" in e.split() for e in found)


def program_acceleration():
    """'never' where the desktop program turns accelerated compositing off, else 'always'."""
    return "never" if only_software_devices() else "always"


def add_acceleration_option(parser):
    parser.add_argument("--acceleration", choices=["never", "always"], default=None,
                        help="the web view's hardware acceleration policy (default: as the desktop program picks "
                             "on this computer: never without a graphics processor)")


def settings_for(WebKit2, acceleration):
    settings = WebKit2.Settings()
    policy = acceleration or program_acceleration()
    settings.set_hardware_acceleration_policy(
        WebKit2.HardwareAccelerationPolicy.NEVER if policy == "never" else WebKit2.HardwareAccelerationPolicy.ALWAYS)
    return settings, policy
