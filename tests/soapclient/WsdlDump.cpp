// Writes the WSDL that the SOAP web controller serves to a file: starts the controller on a
// free port, asks it for /wsdl/ISensorManager over HTTP and saves the answer. The build
// generates the gSOAP test client from that file.
#include <fstream>
#include <iostream>

#include "common/LoggerManager.h"
#include "common/Singleton.h"
#include "common/http/HttpClient.h"
#include "server/WebController.h"

int main(int argc, char** argv) {
  using namespace korva;
  if (argc != 2) {
    std::cerr << "usage: korva_wsdl_dump <output file>\n";
    return 2;
  }
  int status = 1;
  {
    IPtr<TWebController> controller(new TWebController());
    controller->SetPort(0);
    controller->SetActive(true);
    if (controller->GetActive()) {
      try {
        const THttpClientResponse response = HttpRequest(
            {.Url = "http://127.0.0.1:" + std::to_string(controller->ListeningPort()) + "/wsdl/ISensorManager"});
        std::ofstream(argv[1], std::ios::binary) << response.Body;
        status = response.Status == 200 ? 0 : 1;
      } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
      }
    }
    controller->SetActive(false);
  }
  ReleaseModuleSingletons();
  return status;
}
