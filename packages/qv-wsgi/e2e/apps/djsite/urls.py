from django.http import HttpResponse, JsonResponse
from django.urls import path
from django.views.decorators.csrf import csrf_exempt


def index(request):
    return HttpResponse("Hello from Django\n", content_type="text/plain")


def info(request):
    return JsonResponse({"method": request.method, "path": request.path,
                         "q": request.GET.get("q"), "ua": request.headers.get("User-Agent")})


@csrf_exempt
def echo(request):
    return HttpResponse(request.body, content_type="application/octet-stream")


def cookie(request):
    resp = HttpResponse("cookie set")
    resp.set_cookie("flavour", "oat", httponly=True)
    return resp


urlpatterns = [path("", index), path("info", info), path("echo", echo), path("cookie", cookie)]
