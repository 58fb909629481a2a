export function GET(request: Request) {
  const name = new URL(request.url).searchParams.get("name") ?? "world";
  return { message: `Hello, ${name}!` };
}

export async function POST(request: Request) {
  const body = await request.text();
  return new Response(JSON.stringify({ received: body.length }), {
    status: 201,
    headers: { "content-type": "application/json" },
  });
}
